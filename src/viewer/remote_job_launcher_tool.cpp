// movra-remote-job-launcher --session PATH: a nest viewer started by hand.
#include "viewer/movra_remote_job_launcher.hpp"

int main(int argc, char** argv) { return movra::viewer::remote_job_launcher_main(argc, argv); }
