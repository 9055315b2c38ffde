// The program the agent tests run (this build tree's, built before them) and how long one of
// their runs may take.
#pragma once

#include <chrono>

namespace qm::testing::agent {

inline constexpr const char* kProgram = QM_AGENT_PROGRAM;
inline constexpr std::chrono::seconds kRunBound{90};

}  // namespace qm::testing::agent
