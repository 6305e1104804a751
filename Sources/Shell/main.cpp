#include "KelvaneMIDIApp.h"

int main(int argc, char** argv) {
    return KelvaneMIDIApp::run(argc, argv);
}
