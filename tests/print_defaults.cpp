// Prints the default folders, so a test can see them as computed under another user.
#include "config.h"

#include <iostream>

int main() {
    std::cout << DEFAULT_DESKTOP() << '\n' << DEFAULT_DOWNLOADS() << '\n';
}
