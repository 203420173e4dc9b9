#include <stdio.h>
#include <string.h>

#include <iostream>

#include "Console.h"

int main(int argc, char** argv) {
    // The program takes no arguments; --help only describes it. Any other is refused before the
    // dialogue, which uploads the logs and deletes those the server confirmed.
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf(
            "usage: loghaul_console\n"
            "Uploads the application's logs (Zentrok/Quorvane/Log/ in the Documents folder) and crash\n"
            "dumps (~/Library/Application Support/Lumeret/Crashpad/completed/) to the log server: shows\n"
            "the counts, checks the network, asks for a phone number, then shows a progress bar and the\n"
            "number uploaded. The dialogue is in Chinese. Settings: see README.md (log upload).\n");
        return 0;
    }
    if (argc > 1) {
        fprintf(stderr, "loghaul_console: takes no arguments: '%s' (see --help)\n", argv[1]);
        return 2;
    }
    // Words are read from the C++ stream while the dialogue writes through stdio.
    std::ios::sync_with_stdio(true);
    return zent::console::runDialogue(std::cin);
}
