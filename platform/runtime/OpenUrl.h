// Hands a URL to a browser program: the given command, else $BROWSER, else
// xdg-open, started with the URL as its one argument (no shell). The child
// is reaped in the background.
#pragma once

#include <string>

namespace plat {

// True when the program was started.
bool open_url(const std::string& url, const std::string& command = {});

}  // namespace plat
