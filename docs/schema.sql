-- The three tables tally reads and writes. tally never creates or alters them: load this file
-- with the sqlite3 program (scripts/make-demo-db.sh does) or build an equivalent schema.
--
-- users and activities are read with SELECT *, by column position, so their column count and
-- order are part of the contract: users is (name, password, uid, role) and activities is
-- (tid, name, points). history is written with named columns; further columns there need a
-- default.

CREATE TABLE users (
  name     TEXT NOT NULL,
  password TEXT NOT NULL,
  uid      TEXT NOT NULL PRIMARY KEY,
  role     TEXT NOT NULL
);
-- Every login looks a user up by name.
CREATE UNIQUE INDEX users_by_name ON users (name);

CREATE TABLE activities (
  tid    TEXT NOT NULL PRIMARY KEY,
  name   TEXT NOT NULL,
  points INTEGER NOT NULL
);

CREATE TABLE history (
  id           INTEGER PRIMARY KEY,
  uid          TEXT NOT NULL,
  taskid       TEXT NOT NULL,
  time         TEXT NOT NULL,
  pointsGained INTEGER NOT NULL
);
