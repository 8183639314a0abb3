"""Runs the furthest stage of the engine that exists: the framed run header and argument line,
written through the engine's logging to the console and to the run's log file."""
import tarvelo.logdesk as logdesk

logger = logdesk.getLogger("demo")
formatter = logdesk.console_out_formatter

logger.info(formatter.get_program_args())
logger.info(formatter.make_header())
logger.info(formatter.make_design_space_table(12, 5400.0, 0.7512, "accuracy"))
logger.userinfo("Job with ID %s: log file %s", logdesk.JOB_ID, logdesk.LOCAL_FILE_PATH)
