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

export const currentWindow = {
  startDragging: () => bridge().window.startDragging(),
  close: () => bridge().window.close(),
  requestUserAttention: () => bridge().window.requestUserAttention(),
};
