// Liveness of the per-query metrics pipeline: when its last Sample was sent.
#pragma once

namespace qm::dbstatus {

// Stores the current time (the injected clock's) as the check-point.
void SetCheckPoint();
// True when less than 15 seconds passed since the check-point; false before
// the first one.
bool IsAlive();

// Forgets the check-point (tests).
void ResetForTest();

}  // namespace qm::dbstatus
