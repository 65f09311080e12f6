# fish completion for tessora(1).

set -l commands receive send text peers resume phone history relay pick quit help

# The n-th argument after the command (1 for the first).
function __tessora_argument_is
    set -l words (commandline -opc)
    test (count $words) -eq (math $argv[1] + 1)
end

complete -c tessora -f

# Top level: commands, options, and files (the window with these files).
set -l top "not __fish_seen_subcommand_from $commands"
complete -c tessora -n $top -s h -l help -d 'Show the commands and options'
complete -c tessora -n $top -s V -l version -d 'Print the version'
complete -c tessora -n $top -l selftest -d 'Run the self-check and exit'
for entry in 'receive:Receive without a window' 'send:Send files and folders' 'text:Send a short text' \
        'peers:List, add or remove devices' 'resume:Send the offline queue again' \
        'phone:Put files or a text on the phone page' 'history:List the latest sends and receives' \
        'relay:Run a relay for store codes' 'pick:Open the window with a file chooser' \
        'quit:End the running Tessora' 'help:Show the commands and options'
    set -l word (string split -m 1 : $entry)
    complete -c tessora -n $top -a $word[1] -d $word[2]
end
complete -c tessora -n "$top; and string match -qr '^[./~]' -- (commandline -ct)" -F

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
