// Injected before the page's own scripts: window.kadron, the page's only way to the host.
//   kadron.invoke(name, args) -> Promise resolving with null, rejecting with the host's text
//   kadron.listen(event, handler) -> function that stops listening
(function () {
  "use strict";
  if (window.kadron) return;
  const listeners = new Map();
  const waiting = [];
  let host = null;

  function whenReady(fn) {
    if (host) fn(host);
    else waiting.push(fn);
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    host = channel.objects.kadron;
    host.hostEvents.connect(function (batchText) {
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
    for (const fn of waiting.splice(0)) fn(host);
  });

  window.kadron = Object.freeze({
    invoke(name, args) {
      return new Promise(function (resolve, reject) {
        whenReady(function (h) {
          h.invoke(String(name), args === undefined ? {} : args, function (result) {
            if (result && result.ok === true) resolve(null);
            else reject(result && typeof result.error === "string" ? result.error : "Нет ответа");
          });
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
