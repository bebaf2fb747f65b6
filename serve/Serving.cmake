# The numbers vexmor is served with, each written here once.  The recipes of
# serve/ (the vexmor-serve script, the systemd units, the container image's entry
# point) are made from their .in files with these at configure time, and
# installed from the build; build/<preset>/vexmor-facts.json publishes them
# for the tests and tools.  serve/kubernetes/ stays literal, for the
# organiser to copy, and tests/container checks it against these.  What each
# costs, measured, is in docs/serving-at-scale.md.

# The TCP port players connect to.
set(VEXMOR_SERVE_PORT 4000)
# Seconds a connection may last in all, from the moment the server takes it.
set(VEXMOR_SERVE_SECONDS 30)
# CPU seconds one vexmor may use; 1 is the least a limit can be.
set(VEXMOR_SERVE_CPU_SECONDS 1)
# vexmors at once: the places of one server or replica.
set(VEXMOR_SERVE_PLACES 128)
# Places one source address may hold at once (docs/serving.md says why).
set(VEXMOR_SERVE_PER_ADDRESS 8)
# Connections the kernel queues for vexmor-listen while every place is taken.
set(VEXMOR_SERVE_BACKLOG 128)
# The container's limits of each vexmor: address space in bytes, and open
# files (serve/container/entrypoint.in says why each).
set(VEXMOR_SERVE_ADDRESS_SPACE 16777216)
set(VEXMOR_SERVE_OPEN_FILES 8)
