// A shell without a screen: records window calls, runs dispatched work inline (or
// queues it, to check that work really was handed over), and lets tests call the
// bridge and the tray the way the GTK implementation does.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvel {

class FakeShell final : public shell::Shell {
public:
    std::set<std::string> windows = {"pos", "status"};
    std::vector<std::string> calls;  // "show pos", "focus pos", ...
    std::optional<shell::TrayConfig> tray;
    std::optional<int> exit_code;
    // The tray's looks as set ("normal|tooltip", "trouble|tooltip") and the notifications shown.
    std::vector<std::string> tray_states;
    std::vector<std::string> notifications;  // "title|text"
    // The save dialog: the name it suggested, and its answer (nothing: the user cancelled).
    std::string save_suggested;
    std::optional<std::string> save_path;

    // Runs queued main-thread work; returns how many ran.
    size_t run_dispatched() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(m_mutex);
            jobs.swap(m_queue);
        }
        for (auto& job : jobs) job();
        return jobs.size();
    }

    // Waits until some thread has dispatched work, then runs it.
    bool wait_dispatched(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [&] { return !m_queue.empty(); })) return false;
        lock.unlock();
        run_dispatched();
        return true;
    }

    bool close(const std::string& label) { return close_requested(label); }

protected:
    bool record(const char* what, std::string_view label, const std::string& extra = "") {
        calls.push_back(std::string(what) + " " + std::string(label) + extra);
        return windows.contains(std::string(label));
    }
    bool show_impl(std::string_view label) override { return record("show", label); }
    bool hide_impl(std::string_view label) override { return record("hide", label); }
    bool focus_impl(std::string_view label) override { return record("focus", label); }
    bool navigate_impl(std::string_view label, const std::string& url) override {
        return record("navigate", label, " " + url);
    }
    void dispatch_impl(std::function<void()> fn) override {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
        m_cv.notify_all();
    }
    Status build_tray_impl(shell::TrayConfig config) override {
        tray = std::move(config);
        return {};
    }
    void set_tray_state_impl(shell::TrayIcon icon, const std::string& tooltip) override {
        tray_states.push_back((icon == shell::TrayIcon::trouble ? "trouble|" : "normal|") + tooltip);
    }
    bool notify_impl(const std::string& title, const std::string& text) override {
        notifications.push_back(title + "|" + text);
        return true;
    }
    void choose_save_path_impl(const std::string& suggested_name,
                               std::function<void(std::optional<std::string>)> chosen) override {
        save_suggested = suggested_name;
        chosen(save_path);
    }
    void exit_impl(int code) override { exit_code = code; }
    int run_impl(std::function<void()> on_started) override {
        on_started();
        return exit_code.value_or(0);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::function<void()>> m_queue;
};

// Calls a command as a page would and waits for the settled promise: the reply as JSON text,
// "error: <text>" for a rejection, "<no reply>" when nothing settles it.
inline std::string call_command(FakeShell& shell, const std::string& name, const std::string& args = "{}") {
    std::promise<std::string> settled;
    auto done = settled.get_future();
    shell.invoke(name, shell::Json::parse(args),
                 [&settled](Result<shell::Json> r) { settled.set_value(r ? r->dump() : "error: " + r.error()); });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (!shell.wait_dispatched()) return "<no reply>";
    }
    return done.get();
}

}  // namespace korvel
