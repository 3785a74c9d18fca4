#pragma once
// A plain window with a title, a text and a close button, for what must be
// said when her own windows cannot come up.
//
// Threading: main thread, before the shell's loop runs or after it ended.

#include <string_view>

namespace orvane::platform::linux_gtk {

// Shows the window and returns once the user has closed it; false at once
// when no display can be opened.
bool show_message_window(std::string_view title, std::string_view body);

}  // namespace orvane::platform::linux_gtk
