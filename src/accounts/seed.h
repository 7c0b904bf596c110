#pragma once
// Start-up seeding of an installed server, run once after the database is open and before the
// server accepts requests.
namespace zb::accounts {

// Inserts the missing groups (0 Guest, 1 Administrator, 4 Member, 8 ProMember; existing rows are
// never changed); makes the account named admin.username an administrator (group 1, nothing
// else touched); and, when there is no such account and admin.initial_password is not blank,
// creates it with that password. Without a database it does nothing; database errors are logged
// and otherwise ignored.
void EnsureDefaultAdmin();

}  // namespace zb::accounts
