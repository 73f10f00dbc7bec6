// The page's side of the bridge: window.korvel.invoke(name, args), holding no secret. It
// hands each call to the bridge's world as a DOM event carrying text and settles the
// promise from the reply event: resolved with "ok", rejected with the "error" text. It
// captures what it needs before any page script runs.
// The shell fills in KORVEL_ADMITTED_ORIGINS.
(function () {
  "use strict";
  var admitted = KORVEL_ADMITTED_ORIGINS;
  if (admitted.indexOf(window.location.origin) < 0) return;
  var doc = document, dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  var CallEvent = CustomEvent, Promise_ = Promise, stringify = JSON.stringify, parse = JSON.parse;
  var hasOwn = Object.prototype.hasOwnProperty;
  var waiting = Object.create(null), next = 0;
  listen.call(doc, "korvel-bridge-reply", function (event) {
    var reply, answer;
    try {
      reply = parse(String(event.detail));
      answer = parse(String(reply.answer));
    } catch (e) {
      return;
    }
    var entry = waiting[reply.id];
    if (!entry) return;
    delete waiting[reply.id];
    if (hasOwn.call(answer, "error")) entry.reject(answer.error);
    else entry.resolve(answer.ok);
  });
  function invoke(name, args) {
    var text;
    try {
      text = stringify({ name: String(name), args: args === undefined ? null : args });
    } catch (e) {
      return Promise_.reject(String(e));
    }
    var id = ++next;
    return new Promise_(function (resolve, reject) {
      waiting[id] = { resolve: resolve, reject: reject };
      dispatch.call(doc, new CallEvent("korvel-bridge-call", { detail: stringify({ id: id, call: text }) }));
    });
  }
  Object.defineProperty(window, "korvel", { value: Object.freeze({ invoke: invoke }), enumerable: true });
})();
