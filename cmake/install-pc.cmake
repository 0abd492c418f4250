# Runs at install time (install(CODE) includes it): writes a pkg-config file for the prefix the
# install goes to, which `cmake --install --prefix` may change after configuring. Directories
# are the configured GNUInstallDirs ones, relative to ${prefix} unless configured absolute, so
# the file is right under lib/<multiarch> too.
#
# In: TARVO_PC_IN (template), TARVO_PC_NAME (file name), TARVO_PC_LIBDIR, TARVO_PC_INCLUDEDIR,
# TARVO_PC_VERSION. The template uses @prefix@, @libdir@, @includedir@ and @version@.
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind libdir includedir)
  string(TOUPPER ${kind} upper)
  if(IS_ABSOLUTE "${TARVO_PC_${upper}}")
    set(${kind} "${TARVO_PC_${upper}}")
  else()
    set(${kind} "\${prefix}/${TARVO_PC_${upper}}")
  endif()
endforeach()
set(version "${TARVO_PC_VERSION}")
if(IS_ABSOLUTE "${TARVO_PC_LIBDIR}")
  set(pc_dir "$ENV{DESTDIR}${TARVO_PC_LIBDIR}/pkgconfig")
else()
  set(pc_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TARVO_PC_LIBDIR}/pkgconfig")
endif()
message(STATUS "Installing: ${pc_dir}/${TARVO_PC_NAME}")
configure_file("${TARVO_PC_IN}" "${pc_dir}/${TARVO_PC_NAME}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc_dir}/${TARVO_PC_NAME}")
