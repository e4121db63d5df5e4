# fish completion for rowsift: the options as the manual page writes them
# (rowsift folds their letter case and reads only their first two
# characters), and the file to sort.  -? is left out, as an unquoted ? is
# a pattern to the shell (-H does the same).
complete -c rowsift -o R -d 'Reverse order'
complete -c rowsift -o F -d 'Compare as floating-point numbers'
complete -c rowsift -o G -d 'Compare as dates day.month.year'
complete -c rowsift -o U -d 'Compare as dates month-day-year'
complete -c rowsift -o H -d 'Show the usage banner'
complete -c rowsift -l help -d 'Show the usage banner'
complete -c rowsift -l version -d 'Show the version'
