// Process entry: the panic hook first, then the application.
#include <memory>

#include "app/app.h"
#include "app/headless_window_system.h"
#include "app/panic.h"
#include "platform/linux/gtk/libnotify_notifier.h"

int main() {
    orvane::app::install_panic_hook();
    orvane::app::AppPlatform platform{
        // The desktop shell with its windows comes later; meanwhile the loop
        // runs without a display.
        std::make_unique<orvane::app::HeadlessWindowSystem>(),
        std::make_unique<orvane::platform::linux_gtk::LibnotifyNotifier>(),
    };
    return orvane::app::run(std::move(platform));
}
