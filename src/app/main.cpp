// Process entry: the panic hook first, then the application on the GTK shell.
#include <glib-unix.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/panic.h"
#include "app/start_failure.h"
#include "platform/key_store_select.h"
#include "platform/linux/gtk/gtk_shell.h"
#include "platform/linux/gtk/libnotify_notifier.h"
#include "platform/linux/gtk/message_window.h"
#include "platform/linux/x11/x11_desktop_probe.h"
#include "platform/posix/restart.h"

namespace {

namespace gtk = orvane::platform::linux_gtk;

// The GTK shell as the application's window system. The shell is created only
// when the loop starts, after the single-instance guard has had its say, so a
// second launch never touches the display.
class GtkWindowSystem final : public orvane::app::WindowSystem {
public:
    // `notifier` tells a start without a display why it stops; it lives while
    // the loop starts.
    explicit GtkWindowSystem(orvane::platform::Notifier* notifier) : notifier_(notifier) {}

    int run_event_loop(std::function<void()> on_ready) override {
        auto shell = gtk::create_gtk_shell(gtk::default_gtk_shell_options());
        if (!shell) {
            return orvane::app::stop_start(orvane::app::no_display_failure(shell.error().text),
                                           {notifier_, {}});
        }
        {
            std::lock_guard lock(mutex_);
            shell_ = std::move(*shell);
            for (auto& task : early_tasks_) {
                shell_->run_on_main(std::move(task));
            }
            early_tasks_.clear();
        }
        // SIGINT and SIGTERM end the program as a quit does.
        for (int signal_number : {SIGINT, SIGTERM}) {
            g_unix_signal_add(signal_number, &GtkWindowSystem::on_stop_signal, this);
        }
        shell_->run_on_main(std::move(on_ready));
        start_debug_page_script();
        return gtk::run_main_loop(*shell_);
    }

    bool run_pending_main_work() override { return g_main_context_iteration(nullptr, FALSE); }

    void post_to_main(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        if (shell_) {
            shell_->run_on_main(std::move(task));
        } else {
            early_tasks_.push_back(std::move(task));
        }
    }

    void quit(int exit_code) override {
        std::lock_guard lock(mutex_);
        if (shell_) {
            shell_->exit(exit_code);
        }
    }

    void on_second_launch(const std::string& request) override {
        spdlog::info("[app] second launch handed over ({})", request);
        if (second_launch_) {
            second_launch_(request);
        } else {
            spdlog::info("[app] second launch handed over before the windows exist");
        }
    }

    orvane::platform::DesktopShell* desktop_shell() override { return shell_.get(); }

    void set_second_launch_handler(std::function<void(const std::string&)> handler) override {
        second_launch_ = std::move(handler);
    }

private:
    // For the program's own tests: with ORVANE_DEBUG=1, the script in the
    // file that ORVANE_DEBUG_PAGE_SCRIPT names runs once in the chat page (or
    // the window ORVANE_DEBUG_PAGE_WINDOW names) as the body of an async
    // function, as the page itself would, and its result is logged; with
    // ORVANE_DEBUG_PAGE_SCRIPT_EVERY_PAGE=1 it runs again in each page that
    // window loads anew (a window closed and opened again). Nothing of this
    // runs in a normal start.
    void start_debug_page_script() {
        const char* debug = std::getenv("ORVANE_DEBUG");
        const char* path = std::getenv("ORVANE_DEBUG_PAGE_SCRIPT");
        if (debug == nullptr || std::string_view(debug) != "1" || path == nullptr) {
            return;
        }
        std::ifstream file(path);
        std::stringstream body;
        body << file.rdbuf();
        if (!file) {
            spdlog::warn("[debug] 页面脚本读不到: {}", path);
            return;
        }
        const char* window = std::getenv("ORVANE_DEBUG_PAGE_WINDOW");
        const char* every_page = std::getenv("ORVANE_DEBUG_PAGE_SCRIPT_EVERY_PAGE");
        spdlog::warn("[debug] 页面脚本已开启，聊天页就绪后运行一次");
        // Polled on the main loop rather than from a thread of its own, so
        // nothing is left running against the shell once the loop has ended.
        auto* pending = new DebugPageScript{
            shell_.get(), body.str(), std::string(window != nullptr && *window != '\0' ? window : "chat"),
            std::chrono::steady_clock::now() + std::chrono::seconds(30),
            every_page != nullptr && std::string_view(every_page) == "1"};
        g_timeout_add_full(G_PRIORITY_DEFAULT, 200, &GtkWindowSystem::on_debug_script_tick, pending,
                           [](gpointer data) { delete static_cast<DebugPageScript*>(data); });
    }

    struct DebugPageScript {
        gtk::GtkShell* shell;
        std::string script;
        std::string label;
        std::chrono::steady_clock::time_point deadline;
        bool every_page = false;
        bool ran = false;
        bool window_gone = false;
    };

    static gboolean on_debug_script_tick(gpointer data) {
        auto* pending = static_cast<DebugPageScript*>(data);
        // The mark is the page's own: a page loaded anew has none.
        auto ready = pending->shell->evaluate_in_page(
            pending->label,
            "return document.readyState === 'complete' && !!window.__ORVANE__ && !window.__orvaneDebugRan;");
        if (ready && *ready == "true") {
            spdlog::info("[debug] 页面脚本开始运行");
            auto result = pending->shell->evaluate_in_page(
                pending->label, "window.__orvaneDebugRan = true;\n" + pending->script);
            spdlog::info("[debug] 页面脚本结果: {}", result ? *result : "failed: " + result.error().text);
            pending->ran = true;
            pending->window_gone = false;
            return pending->every_page ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }
        if (pending->ran && !ready && !pending->window_gone) {
            // For a test that opens the window again only once it has gone.
            pending->window_gone = true;
            spdlog::info("[debug] 页面脚本所在的窗口已关闭");
        }
        if (!pending->ran && std::chrono::steady_clock::now() >= pending->deadline) {
            spdlog::warn("[debug] 聊天页 30 秒内没有就绪，页面脚本没有运行");
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_stop_signal(gpointer self) {
        spdlog::info("[app] stop signal received, exiting");
        static_cast<GtkWindowSystem*>(self)->quit(0);
        return G_SOURCE_REMOVE;
    }

    orvane::platform::Notifier* notifier_;
    std::mutex mutex_;  // guards shell_ while it is being set and early_tasks_
    std::unique_ptr<gtk::GtkShell> shell_;
    std::deque<std::function<void()>> early_tasks_;
    std::function<void(const std::string&)> second_launch_;  // main thread only
};

}  // namespace

int main(int argc, char** argv) {
    orvane::platform::remember_launch(argc, argv);
    orvane::app::install_panic_hook();
    auto notifier = std::make_unique<gtk::LibnotifyNotifier>();
    orvane::platform::Notifier* notifier_for_windows = notifier.get();
    orvane::app::AppPlatform platform{
        std::make_unique<GtkWindowSystem>(notifier_for_windows),
        std::move(notifier),
        [](const std::filesystem::path& data_dir) {
            return orvane::platform::open_default_key_store(data_dir);
        },
        orvane::platform::linux_x11::create_x11_desktop_probe(),
        &gtk::show_message_window,
    };
    const int code = orvane::app::run(std::move(platform));
    // Everything is closed and the single-instance lock is released: the
    // program starts afresh in this process.
    if (orvane::platform::restart_requested()) {
        auto started = orvane::platform::exec_launched_program();
        gtk::LibnotifyNotifier restart_notifier;
        return orvane::app::stop_start(orvane::app::restart_failure(started.error()),
                                       {&restart_notifier, &gtk::show_message_window});
    }
    return code;
}
