#!/bin/bash
# A stand-in for pinentry: the server side of the Assuan exchange on standard
# input and output, steered by the environment. Only shell builtins run, so
# killing this process leaves nothing behind.
#
#   FAKE_PINENTRY_LOG        file that receives every line read, one per line
#   FAKE_PINENTRY_PIDFILE    file that receives this process's id at start
#   FAKE_PINENTRY_PIN        what GETPIN returns, escaped on the wire; unset or
#                            empty: no data line, an empty entry
#   FAKE_PINENTRY_DATA       raw lines GETPIN sends before its OK instead,
#                            separated by line feeds ("D ab" LF "D %63d")
#   FAKE_PINENTRY_CANCEL=1   GETPIN answers "ERR 83886179 Operation cancelled"
#   FAKE_PINENTRY_HANG=1     GETPIN is never answered (the user never answers)
#   FAKE_PINENTRY_GREETING   the greeting line instead of "OK Pleased to meet you"
#   FAKE_PINENTRY_CLOSE_AFTER_GREETING=1
#                            output ends right after the greeting; the process
#                            stays until its input ends
#   FAKE_PINENTRY_FAIL       a command word (SETDESC, ...) answered with
#                            "ERR 83886081 General error"
#   FAKE_PINENTRY_CHATTY=1   a comment, a status and an empty line before
#                            every response
#   FAKE_PINENTRY_REFUSE_OPTIONS=1
#                            OPTION is answered with "ERR 83886254 Unknown option"

log() { if [[ -n $FAKE_PINENTRY_LOG ]]; then printf '%s\n' "$1" >>"$FAKE_PINENTRY_LOG"; fi; }
say() { printf '%s\n' "$1"; }
chatter() {
  if [[ $FAKE_PINENTRY_CHATTY == 1 ]]; then
    say "# fake pinentry at your service"
    say "S PROGRESS 50"
    say ""
  fi
}
read_until_eof() { while IFS= read -r line || [[ -n $line ]]; do log "$line"; done; }

if [[ -n $FAKE_PINENTRY_PIDFILE ]]; then printf '%s\n' "$$" >"$FAKE_PINENTRY_PIDFILE"; fi

chatter
say "${FAKE_PINENTRY_GREETING:-OK Pleased to meet you}"
if [[ $FAKE_PINENTRY_CLOSE_AFTER_GREETING == 1 ]]; then
  exec >&-
  read_until_eof
  exit 0
fi

while IFS= read -r line || [[ -n $line ]]; do
  log "$line"
  command=${line%% *}
  chatter
  if [[ -n $FAKE_PINENTRY_FAIL && $command == "$FAKE_PINENTRY_FAIL" ]]; then
    say "ERR 83886081 General error"
    continue
  fi
  case $command in
    SETTITLE | SETDESC | SETPROMPT) say OK ;;
    OPTION)
      if [[ $FAKE_PINENTRY_REFUSE_OPTIONS == 1 ]]; then
        say "ERR 83886254 Unknown option"
      else
        say OK
      fi
      ;;
    GETPIN)
      if [[ $FAKE_PINENTRY_HANG == 1 ]]; then
        read_until_eof
        exit 0
      elif [[ $FAKE_PINENTRY_CANCEL == 1 ]]; then
        say "ERR 83886179 Operation cancelled"
      else
        if [[ -n ${FAKE_PINENTRY_DATA+set} ]]; then
          readarray -t data_lines <<<"$FAKE_PINENTRY_DATA"
          for data_line in "${data_lines[@]}"; do say "$data_line"; done
        elif [[ -n $FAKE_PINENTRY_PIN ]]; then
          pin=${FAKE_PINENTRY_PIN//%/%25}
          pin=${pin//$'\r'/%0D}
          pin=${pin//$'\n'/%0A}
          say "D $pin"
        fi
        say OK
      fi
      ;;
    BYE)
      say "OK closing connection"
      exit 0
      ;;
    *) say "ERR 536871187 Unknown IPC command" ;;
  esac
done
