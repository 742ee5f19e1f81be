# Run by cpack once it has staged the installed files of the Debian package, never by
# "cmake --install": adds what only the package holds. Fails the package on any error.
set(_root "${CPACK_TEMPORARY_DIRECTORY}")
set(_folder "${_root}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(_doc "${_root}/usr/share/doc/${CPACK_PACKAGE_NAME}")
if(NOT IS_DIRECTORY "${_folder}/http")
  message(FATAL_ERROR "No Web files staged in ${_folder}/http")
endif()

# jQuery comes from libjs-jquery, which the package depends on.
file(REMOVE "${_folder}/http/jquery.min.js")
file(CREATE_LINK /usr/share/javascript/jquery/jquery.min.js "${_folder}/http/jquery.min.js"
     SYMBOLIC)

# The marker that makes the Upgrade page leave the program's files to the package manager.
file(WRITE "${_folder}/${CPACK_TQ_PACKAGE_MARKER}"
     "tarnquill ${CPACK_PACKAGE_VERSION} in this folder was installed by the Debian package "
     "\"${CPACK_PACKAGE_NAME}\".\nUpgrade it with the package manager (apt, or dpkg -i with the "
     "new package), not from the\nUpgrade page of its Web administration, then restart its "
     "External Filters on the\nmail server's Helpers page.\n")

file(MAKE_DIRECTORY "${_doc}")
file(COPY_FILE "${CPACK_TQ_PACKAGING}/copyright" "${_doc}/copyright")
# Debian's form: compressed with gzip at its highest level, without a name or time stamp.
execute_process(COMMAND gzip -9nc "${CPACK_TQ_PACKAGING}/changelog"
                OUTPUT_FILE "${_doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)

# Why lintian's tags about the install folder do not apply here.
file(MAKE_DIRECTORY "${_root}/usr/share/lintian/overrides")
file(COPY_FILE "${CPACK_TQ_PACKAGING}/lintian-overrides"
     "${_root}/usr/share/lintian/overrides/${CPACK_PACKAGE_NAME}")

# Whatever the umask of whoever packs: directories 0755, files 0644.
file(CHMOD_RECURSE "${_root}/usr" "${_folder}/${CPACK_TQ_PACKAGE_MARKER}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)
