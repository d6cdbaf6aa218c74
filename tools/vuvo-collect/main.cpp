#include "CollectCommand.h"

#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    tern::collect::widenPipe(STDOUT_FILENO);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return tern::collect::run(arguments, std::cout, std::cerr);
}
