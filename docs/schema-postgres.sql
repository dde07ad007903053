-- The three tables tally reads and writes, for the PostgreSQL store, and the role it
-- connects as. tally never creates or alters them: load this file with psql into the
-- database tally is given (scripts/run-postgres.sh does), as its owner, then
-- docs/demo-data.sql for the demo rows.
--
-- As in docs/schema.sql, users and activities are read with SELECT *, by column position:
-- users is (name, password, uid, role) and activities is (tid, name, points). history is
-- written with named columns; further columns there need a default. Unquoted names fold to
-- lower case, in the insert as here, so pointsGained is the column pointsgained.

CREATE TABLE users (
  name     text NOT NULL,
  password text NOT NULL,
  uid      text NOT NULL PRIMARY KEY,
  role     text NOT NULL
);
-- Every login looks a user up by name.
CREATE UNIQUE INDEX users_by_name ON users (name);

CREATE TABLE activities (
  tid    text   NOT NULL PRIMARY KEY,
  name   text   NOT NULL,
  points bigint NOT NULL
);

CREATE TABLE history (
  id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  uid          text   NOT NULL,
  taskid       text   NOT NULL,
  time         text   NOT NULL,
  pointsGained bigint NOT NULL
);

-- The role tally logs in as: it reads users and activities and adds rows to history, and
-- may do nothing else. It has no password here: give it one with psql's \password (tally
-- reads it from a passfile, see docs/operations.md), or let the server trust its peer.
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'tally') THEN
    CREATE ROLE tally LOGIN;
  END IF;
END
$$;
GRANT SELECT ON users, activities TO tally;
GRANT INSERT ON history TO tally;
