// Injected before the page's own scripts: window.kadron, the page's only way to the host.
//   kadron.invoke(name, args) -> Promise resolving with null, rejecting with the host's text
//   kadron.listen(event, handler) -> function that stops listening
(function () {
  "use strict";
  if (window.kadron) return;
  const listeners = new Map();
  const waiting = [];
  const calls = new Map(); // call number -> { resolve, reject }
  let nextCall = 0;
  let host = null;

  function whenReady(fn) {
    if (host) fn(host);
    else waiting.push(fn);
  }

  // The host keeps events back until the page's own scripts have run: they subscribe as they run,
  // which is before DOMContentLoaded (deferred and module scripts included), and an event sent
  // earlier would reach nobody.
  let parsed = false;
  const afterParsing = [];
  document.addEventListener("DOMContentLoaded", function () {
    parsed = true;
    for (const fn of afterParsing.splice(0)) fn();
  }, { once: true });
  function whenParsed(fn) {
    if (parsed) fn();
    else afterParsing.push(fn);
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    const bridge = channel.objects.kadron;
    bridge.replied.connect(function (call, result) {
      const pending = calls.get(call);
      if (!pending) return;
      calls.delete(call);
      if (result && result.ok === true) pending.resolve(null);
      else pending.reject(result && typeof result.error === "string" ? result.error : "Нет ответа");
    });
    bridge.hostEvents.connect(function (batchText) {
      // Payloads are data: parsed as JSON, never run.
      let batch;
      try {
        batch = JSON.parse(batchText);
      } catch (error) {
        console.error("kadron: host events carry invalid JSON", error);
        return;
      }
      for (const [name, payload] of batch) {
        const handlers = listeners.get(name);
        if (!handlers) continue;
        for (const handler of Array.from(handlers)) {
          try {
            handler(payload);
          } catch (error) {
            console.error(error);
          }
        }
      }
      // The rest of a burst comes once this part is taken in.
      host.eventsHandled();
    });
    whenParsed(function () { bridge.connectPage(); });
    host = bridge;
    for (const fn of waiting.splice(0)) fn(host);
  });

  window.kadron = Object.freeze({
    invoke(name, args) {
      return new Promise(function (resolve, reject) {
        whenReady(function (h) {
          const call = ++nextCall;
          calls.set(call, { resolve, reject });
          h.invoke(call, String(name), args === undefined ? {} : args);
        });
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      // Each call is its own subscription, even for the same function.
      const entry = function (payload) { handler(payload); };
      listeners.get(name).add(entry);
      return function () { listeners.get(name).delete(entry); };
    },
  });
})();
