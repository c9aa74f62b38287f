upper, lower = Employee.ref(), Employee.ref()
result = where(upper.is_above(lower), upper.name == "Ada").select(count(lower).alias("people_below")).to_dict()
