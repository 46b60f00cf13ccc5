# The offline renderer, the asset and corpus generators, the host-info printer.
add_subdirectory(tools)
