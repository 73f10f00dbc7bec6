// Injected at document start, before the page's own script, as the shell's bridge is.
// window.korvel.invoke answers from a table of scripted outcomes per command:
//   {"ok": value}   resolves with value
//   {"err": text}   rejects with text
//   {"hold": true}  stays pending until the test calls __stub.settle(name, ok, value)
// A list of outcomes is used in order; its last entry repeats. Every call is recorded.
// With "fakeClock" the page's timers run only when the test calls __stub.advance(ms).
(() => {
  const config = __CONFIG__;
  const stub = {
    calls: [],
    held: [],
    replies: config.replies || {},
    timers: [],
  };

  const outcome = (name) => {
    const list = stub.replies[name];
    if (list === undefined) return { err: "unknown command " + name };
    if (!Array.isArray(list)) return list;
    const count = stub.calls.filter((c) => c.name === name).length;
    return list[Math.min(count - 1, list.length - 1)];
  };

  stub.settle = (name, ok, value) => {
    const i = stub.held.findIndex((h) => h.name === name);
    if (i < 0) throw new Error("nothing held for " + name);
    const [h] = stub.held.splice(i, 1);
    if (ok) h.resolve(value); else h.reject(value);
  };

  if (config.bridge !== false) {
    window.korvel = {
      invoke(name, args) {
        stub.calls.push({ name, args: args === undefined ? null : args, argCount: arguments.length });
        const o = outcome(name);
        if (o.hold) return new Promise((resolve, reject) => stub.held.push({ name, resolve, reject }));
        return "ok" in o ? Promise.resolve(o.ok) : Promise.reject(o.err);
      },
    };
  }

  if (config.fakeClock) {
    // Virtual time: timers fire in due order, only inside advance().
    let now = 0;
    let nextId = 1;
    const pending = new Map();
    const add = (fn, ms, repeat) => {
      const id = nextId++;
      const delay = Math.max(0, Number(ms) || 0);
      stub.timers.push({ kind: repeat ? "interval" : "timeout", ms: delay });
      pending.set(id, { fn, due: now + delay, every: repeat ? delay : null });
      return id;
    };
    window.setTimeout = (fn, ms) => add(fn, ms, false);
    window.setInterval = (fn, ms) => add(fn, ms, true);
    window.clearTimeout = window.clearInterval = (id) => { pending.delete(id); };
    stub.advance = async (ms) => {
      const end = now + ms;
      for (;;) {
        let nextIdFound = null;
        for (const [id, t] of pending) {
          if (t.due <= end && (nextIdFound === null || t.due < pending.get(nextIdFound).due)) nextIdFound = id;
        }
        if (nextIdFound === null) break;
        const t = pending.get(nextIdFound);
        now = t.due;
        if (t.every === null) pending.delete(nextIdFound); else t.due = now + Math.max(t.every, 1);
        t.fn();
        // Let the promise chains started by the timer run before the next one fires.
        for (let i = 0; i < 10; i++) await Promise.resolve();
      }
      now = end;
      for (let i = 0; i < 10; i++) await Promise.resolve();
    };
  }

  window.__stub = stub;
})();
