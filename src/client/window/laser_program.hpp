#pragma once
// The laser program a hand-off targets, picked by the button or popup that starts it. The client carries the
// value; its key is the text that leaves the process or is stored: the "target_software" form field and JSON
// members, and folders such as "temp_<key>".
#include <string>

namespace movra::client {

enum class LaserProgram { lightburn, rdworks };

inline std::string laser_program_key(LaserProgram program) {
  return program == LaserProgram::rdworks ? "rdworks" : "lightburn";
}

// The name the user reads: "RDWorks", "LightBurn".
inline std::string laser_program_name(LaserProgram program) {
  return program == LaserProgram::rdworks ? "RDWorks" : "LightBurn";
}

}  // namespace movra::client
