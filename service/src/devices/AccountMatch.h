#ifndef MIRELO_ACCOUNT_MATCH_H
#define MIRELO_ACCOUNT_MATCH_H

// Whether a request names the account (user and password, texts of at most
// 63 characters) that a device accepted. Compared in time that does not
// depend on where the texts differ, so the answer's timing tells nothing of
// the password. A null text counts as empty.
bool SameAccount(const char *user, const char *password, const char *acceptedUser, const char *acceptedPassword);

#endif
