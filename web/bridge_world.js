// The page bridge's own script world (WebKit): the message channel is registered in this
// world only, and the per-run secret exists only in this script, so no page script can
// reach the channel or observe the secret (the page's own prototypes and JSON, which it
// may have replaced, never touch the message). Turns a call event from the page's world
// into a message with the secret and answers with a reply event.
// The shell fills in KORVEL_ADMITTED_ORIGINS, KORVEL_BRIDGE_CHANNEL and KORVEL_BRIDGE_SECRET.
(function () {
  "use strict";
  var admitted = KORVEL_ADMITTED_ORIGINS;
  if (admitted.indexOf(window.location.origin) < 0) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[KORVEL_BRIDGE_CHANNEL];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var secret = KORVEL_BRIDGE_SECRET;
  function reply(id, answer) {
    document.dispatchEvent(new CustomEvent("korvel-bridge-reply", { detail: JSON.stringify({ id: id, answer: answer }) }));
  }
  document.addEventListener("korvel-bridge-call", function (event) {
    var request, call;
    try {
      request = JSON.parse(String(event.detail));
      call = JSON.parse(String(request.call));
    } catch (e) {
      return;
    }
    var id = Number(request.id);
    if (call === null || typeof call !== "object") return reply(id, JSON.stringify({ error: "Malformed call" }));
    var message = JSON.stringify({ secret: secret, name: String(call.name),
                                   args: call.args === undefined ? null : call.args });
    post(message).then(function (answer) { reply(id, String(answer)); },
                       function (e) { reply(id, JSON.stringify({ error: String(e && e.message ? e.message : e) })); });
  });
})();
