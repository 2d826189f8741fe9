# fish completion for cofrix. The commands and each command's options come
# from the program itself (its usage and its -h), so they never drift.

function __cofrix_commands
    cofrix help 2>/dev/null | string replace -rf '^  cofrix ([a-z]+).*' '$1'
end

function __cofrix_options
    set -l typed (commandline -opc)
    set -l asked $typed[2]
    if contains -- "$typed[2]" touchid trash; and set -q typed[3]
        set -a asked $typed[3]
    end
    $typed[1] $asked -h 2>&1 | string replace -rf '^  -([a-z][a-z0-9-]*).*' -- '--$1'
end

function __cofrix_wants_option
    not __fish_use_subcommand; and string match -q -- '-*' (commandline -ct)
end

complete -c cofrix -f
complete -c cofrix -n __fish_use_subcommand -a '(__cofrix_commands)'
complete -c cofrix -n __cofrix_wants_option -a '(__cofrix_options)'
complete -c cofrix -n '__fish_seen_subcommand_from touchid; and test (count (commandline -opc)) -eq 2' \
    -a 'enable disable status verify'
complete -c cofrix -n '__fish_seen_subcommand_from trash; and test (count (commandline -opc)) -eq 2' \
    -a 'list restore delete'
complete -c cofrix -n '__fish_seen_subcommand_from encrypt trash' -F
complete -c cofrix -n '__fish_seen_subcommand_from unprotect edit' -a '(cofrix __protected-paths -- (commandline -ct | string unescape) 2>/dev/null)'
