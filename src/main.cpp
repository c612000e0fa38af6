#include "shell/Tamberlo.h"

int main(int argc, char** argv) {
    Tamberlo* server = Tamberlo_initSettings(argc, argv);
    if (server == nullptr) return 1;
    Tamberlo_printBanner(server);
    delete server;
    return 0;
}
