# Our own code builds with -Wall -Wextra and no warnings; generated code opts out per target.
function(vesk_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
