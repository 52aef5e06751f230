// One plain libpq session for tests: SQL without parameters, rows as text.
// Errors are values, so a test asserts on them where it stands:
//   auto [session, err] = testsupport::PgSession::Open(db.Dsn());
//   ASSERT_FALSE(err) << err->Message();
//   ASSERT_FALSE(session.Run("BEGIN").err);
#pragma once

#include <string>
#include <vector>

#include "utils/error.h"

typedef struct pg_conn PGconn;

namespace testsupport {

// Rows, each a list of its columns as text; NULL reads as "".
using SqlRows = std::vector<std::vector<std::string>>;

class PgSession {
 public:
  PgSession() = default;
  ~PgSession();
  PgSession(PgSession&& other) noexcept;
  PgSession& operator=(PgSession&& other) noexcept;
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Connects to dsn; a failure is kBroken with the server's or libpq's text.
  static utils::Result<PgSession> Open(const std::string& dsn);

  bool Connected() const { return conn_ != nullptr; }
  // Runs sql (one or more statements in one message, as psql -c does; the
  // rows are the last statement's). An error of the server is kGeneric; a
  // session that is lost is kBroken.
  utils::Result<SqlRows> Run(const std::string& sql);
  // The first column of the first row, "" when there is none.
  utils::Result<std::string> Value(const std::string& sql);

  // text as a quoted SQL literal and as a quoted identifier ("" when the
  // session is not connected).
  std::string Literal(const std::string& text) const;
  std::string Identifier(const std::string& text) const;

 private:
  explicit PgSession(PGconn* conn) : conn_(conn) {}

  PGconn* conn_ = nullptr;
};

}  // namespace testsupport
