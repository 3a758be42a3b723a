#pragma once
// Waiting for a descriptor's output queue to empty, interruptibly (serial_port_posix.cpp).
#if !defined(_WIN32)

namespace vox {

// Returns once the driver holds no more output for fd: the queue (TIOCOUTQ) is checked every
// 10 ms, and between checks the wake-up pipe wake_fd is watched, so a close() ends the wait at
// once with "serial port is closed". tcdrain() is not used because it cannot be interrupted: a
// USB device that stops taking data would hold the writer, and the write lock, for ever. Where
// the descriptor cannot report its queue (ENOTTY, EINVAL) the data counts as sent. Throws
// std::runtime_error on any other failure.
void drain_output(int fd, int wake_fd);

}  // namespace vox

#endif
