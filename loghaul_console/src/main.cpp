#include <iostream>

#include "Console.h"

int main() {
    // Words are read from the C++ stream while the dialogue writes through stdio.
    std::ios::sync_with_stdio(true);
    return zent::console::runDialogue(std::cin);
}
