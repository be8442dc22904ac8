// movra-viewer --session PATH: a viewer started by hand.
#include "viewer/viewer_process.hpp"

int main(int argc, char** argv) { return movra::viewer::viewer_process_main(argc, argv); }
