#!/bin/bash
# A stand-in for an askpass program (or, under the name zenity, for zenity),
# steered by the environment.
#
#   FAKE_ASKPASS_ARGS     file that receives the arguments, each ended by a NUL
#   FAKE_ASKPASS_PIDFILE  file that receives this process's id at start
#   FAKE_ASKPASS_OUTPUT   written to standard output as it is
#   FAKE_ASKPASS_STDERR   written to standard error as it is
#   FAKE_ASKPASS_EXIT     the exit status (default 0)
#   FAKE_ASKPASS_HANG=1   waits until killed, as one process (the same id)

if [[ -n $FAKE_ASKPASS_ARGS ]]; then printf '%s\0' "$@" >"$FAKE_ASKPASS_ARGS"; fi
if [[ -n $FAKE_ASKPASS_PIDFILE ]]; then printf '%s\n' "$$" >"$FAKE_ASKPASS_PIDFILE"; fi
if [[ $FAKE_ASKPASS_HANG == 1 ]]; then exec sleep infinity; fi
printf '%s' "$FAKE_ASKPASS_OUTPUT"
printf '%s' "$FAKE_ASKPASS_STDERR" >&2
exit "${FAKE_ASKPASS_EXIT:-0}"
