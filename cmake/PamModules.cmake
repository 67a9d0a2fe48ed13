# The two deliverables: pam_zt_authenticator.so for console-style conversations and
# pam_zt_authenticator_gnome.so for graphical logins (display managers, polkit agents). Both are
# the entry points over the release library and their flavour's objects (pam/ModuleFlavour.h).
#
# They are loaded into long-lived hosts (gdm, polkit, sshd) that may already hold their own
# OpenSSL, SQLite or Boost, so nothing but the four pam_sm_* functions is exported (hidden
# visibility and the version script). They are never unmapped (-z nodelete): a login-flow
# worker may still run in the module's code after pam_end, when the host dlcloses it.

set(QK_PAM_MODULE_MAP "${CMAKE_SOURCE_DIR}/pam/module/pam_module.map")
foreach(flavour console graphical)
  if(flavour STREQUAL "console")
    set(module pam_zt_authenticator)
  else()
    set(module pam_zt_authenticator_gnome)
  endif()
  add_library(${module} MODULE ${CMAKE_SOURCE_DIR}/pam/module/PamEntryPoints.cpp)
  target_link_libraries(${module} PRIVATE qk_flavour_${flavour} qk)
  set_target_properties(${module} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${QK_PAM_MODULE_MAP}")
  target_link_options(${module} PRIVATE
    "LINKER:--version-script=${QK_PAM_MODULE_MAP}"
    "LINKER:-z,nodelete"
    "LINKER:--no-undefined")
  qk_warnings(${module})
  # Under /usr/local/lib/pam/ with the default prefix, where the PAM configuration tool points.
  install(TARGETS ${module}
    LIBRARY DESTINATION lib/pam
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
