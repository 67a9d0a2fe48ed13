#pragma once

// Puts the daemon settings of one method into /etc/ssh, or takes them out, with the safe rewrite
// of FileRewrite.h, then reads the files back. Each throws ServiceConfigException (component
// "SSH", or the rewrite's own) on any failure; a write that fails part-way puts the files it
// already changed back as they were.

#include <string>

namespace qk::pamconf {

// The block (non-empty) in the drop-in form or in the in-file form. sshd_config must exist and
// have a place for the insertion; it is never created. A new drop-in directory gets mode 0755,
// a new drop-in file 0644. Whatever the form, the other form's traces are removed, and a file
// whose bytes would not change is not rewritten.
void write_sshd_settings(const std::string& block, bool dropInForm);

// Deletes the drop-in file (a missing one is fine) and drops every line of sshd_config that
// names it and every marked block. A missing sshd_config stays missing.
void remove_sshd_settings_files();

}  // namespace qk::pamconf
