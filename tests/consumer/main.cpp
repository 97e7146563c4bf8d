#include "config.h"
#include "logic.h"

#include <iostream>

int main(int argc, char** argv) {
    VellakoProcessor processor([](const std::string& line) { std::cout << line << '\n'; });
    processor.process(std::vector<std::string>(argv + 1, argv + argc), false);
    return processor.category_mapping.size() == 36 && !ARCHIVE_ROOT_NAME.empty() ? 0 : 1;
}
