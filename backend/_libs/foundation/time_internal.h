// Internals of time_ that its tests reach; no other module includes this file.
#pragma once

// Loads the correction file over the current record, as a reload does after it zeroed the
// record: counts the attempt, leaves the record unchanged when the file cannot be opened,
// takes missing bytes as 0 and a zone delta beyond one day as 0.
void time_load_correction();
// Lets the next corrected reading look at the file even within the current coarse second.
void time_open_check_gate();
