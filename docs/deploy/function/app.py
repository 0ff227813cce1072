"""A minimal Lambda handler for the deployment examples: it does nothing but
answer, so that the function runs as written and the extension beside it has
invocations to report. Replace it with your own code."""


def handler(event, context):
    return {"statusCode": 200, "body": "ok"}
