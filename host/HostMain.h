// Process entry, run modes and the service lifecycle of the host.
#pragma once

#include <atomic>
#include <string>

#include "platform/ServiceManager.h"

class CWSServer;

/// Service name and display name.
extern const char kServiceName[];
/// Name of the session-local single-instance mutex.
extern const char kInstanceMutexName[];

/// The SOAP server of this process, once made; read by the control handler.
extern std::atomic<CWSServer*> g_server;

/// Runs the executable for its command line (the text after the program
/// name): "/install", "/uninstall" (compared whole, ignoring case), or empty
/// to serve as the service or standalone. The exit code: 1 when /install or
/// /uninstall failed (with the reason on standard error), else 0.
int EntryPoint(const std::u16string& commandLine);

bool IsServiceInstalled();
/// Serves on the calling thread until SIGTERM or SIGINT stops the server
/// (or its start fails), then releases every stream, removes the port block
/// and ends the process with 0. Returns only when the process could not
/// start serving (another instance runs, no class objects).
void RunStandalone();

/// False, with the reason on standard error, when the unit could not be
/// written; an installed unit stays as it is.
bool InstallService();
/// False, with the reason on standard error, when there is no unit to
/// remove or it could not be removed.
bool UninstallService();
void ServiceMain();
void ServiceControlHandler(DWORD control);
