// The pages' way to the native side: the bridge that the shell injects.
const bridge = () => window.__ORVANE__;

export function invoke(cmd, args) {
  const b = bridge();
  return b ? b.invoke(cmd, args) : Promise.reject('bridge unavailable');
}

export function listen(event, handler) {
  const b = bridge();
  return b ? b.listen(event, handler) : Promise.resolve(() => {});
}

export function emit(event, payload) {
  const b = bridge();
  return b ? b.emit(event, payload) : Promise.reject('bridge unavailable');
}

// Subscribes for the life of an effect: returns the cleanup, which also
// covers an unlisten that arrives after the effect is gone.
export function subscribe(event, handler) {
  let unlisten = null;
  let live = true;
  listen(event, (e) => live && handler(e.payload)).then((u) => {
    if (live) unlisten = u;
    else u();
  });
  return () => {
    live = false;
    if (unlisten) unlisten();
  };
}

export const currentWindow = {
  startDragging: () => bridge().window.startDragging(),
  close: () => bridge().window.close(),
  requestUserAttention: () => bridge().window.requestUserAttention(),
  setTitle: (title) => bridge().window.setTitle(title),
};

// The URL under which the shell serves a file of the animation-pack folder
// `root` (the only disk folder pages may read); null for a path outside it.
export function convertFileSrc(path, root) {
  if (typeof path !== 'string' || typeof root !== 'string' || !root) return null;
  const base = root.endsWith('/') ? root : `${root}/`;
  if (!path.startsWith(base)) return null;
  const parts = path.slice(base.length).split('/');
  if (parts.some((p) => p === '' || p === '.' || p === '..')) return null;
  return `/sprites/${parts.map(encodeURIComponent).join('/')}`;
}

// The application's version: the pages are built into the program, so the
// build stamps it (unset when the pages are built without one).
/* global __ORVANE_VERSION__ */
export function appVersion() {
  const version = typeof __ORVANE_VERSION__ === 'string' ? __ORVANE_VERSION__ : '';
  return version ? Promise.resolve(version) : Promise.reject('no application version');
}
