-- The team's journal: every row any station recorded, keyed by the UUID the station gave it.
-- Times are UTC. A row is sent again when its station learns more (a write's result); the copy
-- on the server is then replaced.

CREATE TABLE changes (
    uuid          uuid PRIMARY KEY,
    time_utc      timestamptz NOT NULL,
    engineer      text NOT NULL,
    station       text NOT NULL,
    link          text NOT NULL,
    slave         integer NOT NULL,
    parameter     text NOT NULL,
    param_group   integer NOT NULL,
    param_row     integer NOT NULL,
    before_value  integer,
    written_value integer NOT NULL,
    source        text NOT NULL,
    result        text NOT NULL,
    cause         text NOT NULL DEFAULT '',
    local_id      bigint NOT NULL,
    uploaded_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX changes_time ON changes (time_utc DESC);
CREATE INDEX changes_parameter ON changes (parameter, time_utc DESC);
CREATE INDEX changes_engineer ON changes (engineer, time_utc DESC);
CREATE INDEX changes_station ON changes (station, time_utc DESC);
CREATE INDEX changes_drive ON changes (link, slave, time_utc DESC);

CREATE TABLE snapshots (
    uuid        uuid PRIMARY KEY,
    time_utc    timestamptz NOT NULL,
    engineer    text NOT NULL,
    station     text NOT NULL,
    link        text NOT NULL,
    slave       integer NOT NULL,
    vals        integer[] NOT NULL,
    local_id    bigint NOT NULL,
    uploaded_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX snapshots_time ON snapshots (time_utc DESC);

CREATE TABLE alarms (
    uuid          uuid PRIMARY KEY,
    time_utc      timestamptz NOT NULL,
    engineer      text NOT NULL,
    station       text NOT NULL,
    link          text NOT NULL,
    slave         integer NOT NULL,
    previous_code integer NOT NULL,
    code          integer NOT NULL,
    block         integer[] NOT NULL,
    samples       integer NOT NULL,
    black_box     bytea NOT NULL,
    local_id      bigint NOT NULL,
    uploaded_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX alarms_time ON alarms (time_utc DESC);

CREATE TABLE captures (
    uuid        uuid PRIMARY KEY,
    time_utc    timestamptz NOT NULL,
    engineer    text NOT NULL,
    station     text NOT NULL,
    link        text NOT NULL,
    slave       integer NOT NULL,
    data        bytea NOT NULL,
    local_id    bigint NOT NULL,
    uploaded_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX captures_time ON captures (time_utc DESC);
