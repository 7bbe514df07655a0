# Resources/images is copied beside a program's build folder, where the program looks
# for its images (never in the current directory).
#
# vesk_images_beside(<target name> <folder>): a target that keeps <folder>/Resources/images
# in step with the tree's images.
function(vesk_images_beside name folder)
    file(GLOB images CONFIGURE_DEPENDS
        ${PROJECT_SOURCE_DIR}/Resources/images/*.png
        ${PROJECT_SOURCE_DIR}/Resources/images/*.ico)
    set(outputs)
    foreach(image IN LISTS images)
        get_filename_component(file ${image} NAME)
        set(copy ${folder}/Resources/images/${file})
        add_custom_command(OUTPUT ${copy}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${image} ${copy}
            DEPENDS ${image}
            VERBATIM)
        list(APPEND outputs ${copy})
    endforeach()
    add_custom_target(${name} ALL DEPENDS ${outputs})
endfunction()
