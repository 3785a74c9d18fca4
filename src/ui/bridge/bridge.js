// The page side of the native bridge, injected into every page before its own
// scripts. Calls go to the native handler "orvane", whose reply is a promise;
// the native side answers {"ok":true,"value":...} or {"ok":false,"error":"text"}
// and calls window.__ORVANE__._dispatch(event, payload) to deliver events.
(function () {
  'use strict';
  if (window.__ORVANE__) return;
  const handlers = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  function post(message) {
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane;
    if (!channel) return Promise.reject('bridge unavailable');
    return Promise.resolve(channel.postMessage(JSON.stringify(message))).then((raw) => {
      const answer = typeof raw === 'string' ? JSON.parse(raw) : raw;
      if (answer && answer.ok) return answer.value === undefined ? null : answer.value;
      throw answer && typeof answer.error === 'string' ? answer.error : 'bridge error';
    });
  }

  function listen(event, handler) {
    if (!handlers.has(event)) handlers.set(event, new Map());
    const id = nextId++;
    handlers.get(event).set(id, handler);
    return Promise.resolve(() => {
      const set = handlers.get(event);
      if (set) set.delete(id);
    });
  }

  function dispatch(event, payload) {
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error('[bridge] listener failed', event, e);
      }
    }
  }

  const win = (op, args) => post({ kind: 'window', op, args: args || {} });
  const api = {
    invoke: (cmd, args) => post({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
    listen,
    emit: (event, payload) => post({ kind: 'emit', event: String(event), payload: payload === undefined ? null : payload }),
    window: {
      startDragging: () => win('start_dragging'),
      close: () => win('close'),
      setPosition: (x, y) => win('set_position', { x, y }),
      outerPosition: () => win('outer_position'),
      scaleFactor: () => win('scale_factor'),
      requestUserAttention: () => win('request_attention'),
      setTitle: (title) => win('set_title', { title }),
    },
    _dispatch: dispatch,
  };
  Object.defineProperty(window, '__ORVANE__', { value: Object.freeze(api), writable: false, configurable: false });
})();
