// How many processors the process may run on. A task that spins waiting
// for another only gains when that other can run meanwhile: on one
// processor the spin just delays the sleep that lets it run.
#pragma once

namespace qm::runtime {

// The count, looked up once and kept (at least 1).
int Processors();
// Looks the count up again: call after the process's processor set changed.
void RefreshProcessors();

}  // namespace qm::runtime
