#pragma once
// The worker's side of the conversation: frames of `WorkerRequest` bodies on descriptor 0,
// frames of `ChildEvent` bodies on descriptor 1.

namespace qor::host::worker {

// Runs one small program through the interpreter, so that everything the interpreter sets up
// lazily on first use (allocator arenas, the hash seed, the json module's state) exists before
// the allow-list forbids the calls that set it up. True when the program completed.
bool warm_up();

// Makes descriptor 0 non-blocking, so that the worker can spin briefly for the host's answer
// before it sleeps; called before the lock-down, which forbids changing descriptor flags.
void prepare_request_input();

// Serves requests until the host closes descriptor 0; returns the process's exit status.
int serve_requests();

}  // namespace qor::host::worker
