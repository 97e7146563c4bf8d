// Start of the program: the window and its event loop.
#include "gui.h"

int main(int argc, char** argv) {
    auto app = create_app(argc, argv);
    return app->run();
}
