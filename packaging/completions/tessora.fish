# fish completion for tessora(1).

set -l commands receive send text peers resume phone history relay pick quit help

# The n-th argument after the command (1 for the first).
function __tessora_argument_is
    set -l words (commandline -opc)
    test (count $words) -eq (math $argv[1] + 1)
end

complete -c tessora -f

# Top level: commands, options, and files (the window with these files).
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'Show the commands and options'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'Print the version'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -l selftest -d 'Run the self-check and exit'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a receive -d 'Receive without a window'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a send -d 'Send files and folders'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a text -d 'Send a short text'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a peers -d 'List, add or remove devices'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a resume -d 'Send the offline queue again'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a phone -d 'Put files or a text on the phone page'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a history -d 'List the latest sends and receives'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a relay -d 'Run a relay for store codes'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a pick -d 'Open the window with a file chooser'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a quit -d 'End the running Tessora'
complete -c tessora -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the commands and options'
complete -c tessora -n "not __fish_seen_subcommand_from $commands; and string match -qr '^[./~]' -- (commandline -ct)" -F

# receive
complete -c tessora -n "__fish_seen_subcommand_from receive" -l folder -x -a '(__fish_complete_directories)' -d 'Save received files here'
complete -c tessora -n "__fish_seen_subcommand_from receive" -l port -x -d 'Peer port for this run'
complete -c tessora -n "__fish_seen_subcommand_from receive; and not __fish_seen_argument -l refuse" -l accept -d 'Accept every offer'
complete -c tessora -n "__fish_seen_subcommand_from receive; and not __fish_seen_argument -l accept" -l refuse -d 'Refuse every offer'
complete -c tessora -n "__fish_seen_subcommand_from receive" -l store-code -d 'Also show a store code'
complete -c tessora -n "__fish_seen_subcommand_from receive" -l relay -x -d 'Relay for the store code'
complete -c tessora -n "__fish_seen_subcommand_from receive" -l public -x -d 'Public address for the store code'

# send HOST[:PORT] PATH..., text HOST[:PORT] TEXT
complete -c tessora -n "__fish_seen_subcommand_from send text; and __tessora_argument_is 1" -x -a '(__fish_print_hostnames)'
complete -c tessora -n "__fish_seen_subcommand_from send; and not __tessora_argument_is 1" -F

# peers
complete -c tessora -n "__fish_seen_subcommand_from peers; and __tessora_argument_is 1" -l seconds -x -d 'How long to search'
complete -c tessora -n "__fish_seen_subcommand_from peers; and __tessora_argument_is 1" -l add -x -a '(__fish_print_hostnames)' -d 'Add an address to the device list'
complete -c tessora -n "__fish_seen_subcommand_from peers; and __tessora_argument_is 1" -l remove -x -d 'Remove an address or device id'

# phone PATH... | --text TEXT | --new-link
complete -c tessora -n "__fish_seen_subcommand_from phone; and __tessora_argument_is 1" -l text -x -d 'Put a text on the phone page'
complete -c tessora -n "__fish_seen_subcommand_from phone; and __tessora_argument_is 1" -l new-link -d 'Make a new phone address'
complete -c tessora -n "__fish_seen_subcommand_from phone; and not __fish_seen_argument -l text -l new-link" -F

# relay
complete -c tessora -n "__fish_seen_subcommand_from relay" -l listen -x -d 'Address and port to listen on'
complete -c tessora -n "__fish_seen_subcommand_from relay" -l public-url -x -d 'Address under which browsers reach the relay'
complete -c tessora -n "__fish_seen_subcommand_from relay" -l behind-proxy -d 'Behind a TLS proxy on this host'
