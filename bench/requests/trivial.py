def handler(payload, **kwargs):
    return payload["value"]
