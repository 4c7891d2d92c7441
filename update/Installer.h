// Running a verified package silently.
#pragma once

#include <string>

/// Runs `file` with "/S" (or, when `runner` names a program, that program
/// with the file and "/S"), waits for it without a time limit, then deletes
/// the file. True only when it ran and exited with status 0: a launch that
/// failed or an installer that failed installed nothing. `outcome`, when
/// given, receives what became of the run in a few words for the service log
/// ("the runner exited with status 3").
bool RunInstaller(const std::string& file, const std::string& runner, std::string* outcome = nullptr);
