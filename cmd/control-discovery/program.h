// The engine program's whole run: the process set-up, the entry point with the scan, and the
// way the process ends.
#ifndef SARVO_CMD_CONTROL_DISCOVERY_PROGRAM_H_
#define SARVO_CMD_CONTROL_DISCOVERY_PROGRAM_H_

namespace sarvo::controldiscovery {

// Runs the engine on the command line and returns the process's exit status, or ends the
// process itself when background threads of the run may still live. Call once, from main.
int ProgramMain(int argc, char** argv);

}  // namespace sarvo::controldiscovery

#endif  // SARVO_CMD_CONTROL_DISCOVERY_PROGRAM_H_
