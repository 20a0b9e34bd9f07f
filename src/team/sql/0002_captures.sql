-- Trace captures as the stations record them: where and when, the channels, the trigger, the
-- share of the capture before the trigger, its length, the drive's parameters and the step
-- figures of a step test, and the samples as the station stores them (one compressed blob: the
-- register span, the trigger's index and every sample's time and words). The table made for them
-- before held only the blob and was never filled: it takes the columns now.

ALTER TABLE captures RENAME COLUMN data TO samples;
ALTER TABLE captures
    ADD COLUMN channels     text NOT NULL DEFAULT '',
    ADD COLUMN trigger      text NOT NULL DEFAULT 'none',
    ADD COLUMN pre_trigger  double precision NOT NULL DEFAULT 0,
    ADD COLUMN length_s     double precision NOT NULL DEFAULT 0,
    ADD COLUMN parameters   text NOT NULL DEFAULT '',
    ADD COLUMN figures      text NOT NULL DEFAULT '',
    ADD COLUMN sample_count integer NOT NULL DEFAULT 0;
CREATE INDEX captures_drive ON captures (link, slave, time_utc DESC);
