#pragma once

// The application's check that the pipe's server is the core service, made as a connection opens and
// before anything is sent (START carries the node's credentials); a server that fails it is the
// transport's Other outcome. The named pipe's check is Win32, in the Qt-free layer
// (platform/win32/win32_pipe_server_check.h); the stand-in's socket check is declared here and made in
// platform/stand_in/pipe_server_check_local.cpp.

namespace tavrin {

#ifndef _WIN32
// fd: a connected Unix-domain socket. Its folder is root's, so a server of another user did not come
// from the service.
bool socketServerIsService(int fd);
#endif

} // namespace tavrin
